#pragma once
// Dates written for people, in French. A unit of its own beside ksClock, which nearly every
// unit includes.

#include <string>

#include "ksClock.h"

// Value written after Pattern with French day and month names in lower case (ISO-8859-1),
// whatever the host's regional settings say. Tokens: "dddd" the day's name, "dd" and "d" the
// day with and without a leading zero, "mmmm" the month's name, "mm" and "m" the month,
// "yyyy" and "yy" the year, "hh" and "h" the hour (24-hour clock), "nn" and "n" the minute,
// "ss" and "s" the second. Text between double or single quotes is copied without its
// quotes; any other character as it stands. "dddd dd mmmm yyyy, hh\"h\" nn" gives
// "lundi 04 mars 2024, 09h 05".
std::string FormatFrenchDateTime(const std::string& Pattern, TDateTime Value);
