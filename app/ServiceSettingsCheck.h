#pragma once
// What the window tells the user about service.ini: at start-up, a missing file or missing keys; before a
// request of the window, that the request cannot go out. Each time one message box and one log line,
// naming the file and the keys (never a value).

#include "service_client/ServiceSettings.h"

class QWidget;

// Start-up: the keys that sign-in and the look-ups need; says nothing when they are there.
void ReportServiceSettings(QWidget* window);
// True when the settings meet the need; otherwise the message and the log line, and false.
bool ServiceSettingsReady(QWidget* window, ServiceNeed need, const char* what);
