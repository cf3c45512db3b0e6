#pragma once
// Plain routines of the row check: the digits of an ID cell and the service's date text as a date value.

#include "platform/datetime/DateTime.h"

#include <string>
#include <string_view>

// The bytes of the argument that are ASCII digits, in their order.
std::string ExtractDigits(std::string_view text);

// "YYYY-MM-DD..." (year in characters 1-4, month 6-7, day 9-10) as a date at midnight; 0 (30 December
// 1899) when the pieces give no valid Gregorian date. Never raises.
TDateTime YMDToDate(std::string_view text);

// Whether an HTTP status says the request itself failed (refused, throttled or broken at the service), so
// that its body says nothing about the person asked for: 401, 403, 429 and every 5xx.
bool IsFailedRequestStatus(int status);

// The status line written when a run ends.
std::string RunStatusLine(int lookedUp, std::int64_t elapsedMs);
