#include "app/FormStorage.h"

#include "app/HLXApplicationConstUnit.h"
#include "platform/log/MainLog.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

namespace {

QString& iniPathOverride() {
    static QString path;
    return path;
}

// Keys the window placement is kept under.
constexpr const char* LeftKey = "Left";
constexpr const char* TopKey = "Top";
constexpr const char* WidthKey = "Width";
constexpr const char* HeightKey = "Height";
constexpr const char* StateKey = "WindowState"; // 0 normal, 1 minimised, 2 maximised

bool toInt(const QVariant& v, int& out) {
    bool ok = false;
    out = v.toString().toInt(&ok);
    return ok;
}

} // namespace

FormStorage::FormStorage(QWidget* window, QString section)
    : m_window(window), m_section(std::move(section)),
      m_secrets(QString::fromUtf8(HLXApplicationConst::KeyringService)) {}

void FormStorage::addProperty(Property property) {
    m_properties.push_back(std::move(property));
}

QString FormStorage::defaultIniPath() {
    const QString dir = QString::fromStdString(plat::ExecutableDir());
    const QString name = QString::fromUtf8(HLXApplicationConst::StorageFileName);
    if (!dir.isEmpty() && QFileInfo(dir).isWritable()) return QDir(dir).filePath(name);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(config);
    return QDir(config).filePath(name);
}

void FormStorage::setIniPathOverride(const QString& path) {
    iniPathOverride() = path;
}

QString FormStorage::iniPath() const {
    return iniPathOverride().isEmpty() ? defaultIniPath() : iniPathOverride();
}

QString FormStorage::secretKey(const QString& propertyName) const {
    return m_section + QLatin1Char('/') + propertyName + QLatin1Char('@') +
           QFileInfo(iniPath()).absoluteFilePath();
}

void FormStorage::restorePlacement(const QSettings& settings) {
    int left = 0, top = 0, width = 0, height = 0, state = 0;
    if (toInt(settings.value(LeftKey), left) && toInt(settings.value(TopKey), top) &&
        toInt(settings.value(WidthKey), width) && toInt(settings.value(HeightKey), height) && width > 0 &&
        height > 0)
        m_window->setGeometry(left, top, width, height);
    if (toInt(settings.value(StateKey), state)) {
        if (state == 2)
            m_window->setWindowState(m_window->windowState() | Qt::WindowMaximized);
        else if (state == 1)
            m_window->setWindowState(m_window->windowState() | Qt::WindowMinimized);
    }
}

void FormStorage::restore() {
    if (m_restored) return;
    m_restored = true;
    // Anything unreadable keeps the window's defaults.
    try {
        QSettings settings(iniPath(), QSettings::IniFormat);
        settings.beginGroup(m_section);
        restorePlacement(settings);
        for (const Property& p : m_properties) {
            if (p.secret) {
                if (auto text = m_secrets.read(secretKey(p.name))) p.set(*text);
            } else if (settings.contains(p.name)) {
                p.set(settings.value(p.name));
            }
        }
        settings.endGroup();
    } catch (...) {
    }
}

void FormStorage::save() {
    if (!m_restored) return;
    m_saved = true;
    try {
        QSettings settings(iniPath(), QSettings::IniFormat);
        settings.beginGroup(m_section);
        const QRect normal =
            m_window->normalGeometry().isValid() ? m_window->normalGeometry() : m_window->geometry();
        settings.setValue(LeftKey, normal.x());
        settings.setValue(TopKey, normal.y());
        settings.setValue(WidthKey, normal.width());
        settings.setValue(HeightKey, normal.height());
        const Qt::WindowStates state = m_window->windowState();
        settings.setValue(StateKey, state & Qt::WindowMaximized ? 2 : state & Qt::WindowMinimized ? 1 : 0);
        for (const Property& p : m_properties) {
            if (p.secret) {
                // A file written by an older release may hold the secret in clear: drop it.
                settings.remove(p.name);
                m_secrets.write(secretKey(p.name), p.get().toString());
            } else {
                settings.setValue(p.name, p.get());
            }
        }
        settings.endGroup();
        settings.sync();
    } catch (...) {
    }
}
