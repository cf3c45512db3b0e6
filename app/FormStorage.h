#pragma once
// The form storage of a window: its placement and chosen properties in "storage.ini" (section named after
// the window), its secret properties in the OS keyring. Restored once, on the first showing; written each
// time the window is asked to close (or when it is destroyed without having written), and only after it
// has restored.

#include "app/SecretStore.h"

#include <QString>
#include <QVariant>

#include <functional>
#include <vector>

class QWidget;

class FormStorage {
public:
    struct Property {
        QString name;                             // "LoginEdit.Text"
        std::function<QVariant()> get;            // current value
        std::function<bool(const QVariant&)> set; // false: the stored value is unusable, default kept
        bool secret = false;                      // kept in the keyring, never in the ini file
    };

    // section: the window's component name ("MainForm").
    FormStorage(QWidget* window, QString section);

    void addProperty(Property property);

    // "storage.ini" beside the executable, or in the per-user config folder when that folder is not writable.
    static QString defaultIniPath();
    // Tests point the storage elsewhere; an empty path returns to the default.
    static void setIniPathOverride(const QString& path);
    QString iniPath() const;
    // Secrets are filed under the ini file they belong to, so two copies of the program do not share them.
    QString secretKey(const QString& propertyName) const;

    void restore();
    void save();
    bool restored() const { return m_restored; }
    bool saved() const { return m_saved; }

private:
    void restorePlacement(const class QSettings& settings);
    QWidget* m_window;
    QString m_section;
    std::vector<Property> m_properties;
    SecretStore m_secrets;
    bool m_restored = false;
    bool m_saved = false;
};
