// Test aid of the event log: the records of an event-log file.
#pragma once

#include <string>
#include <vector>

#include "OrvWinEventLog.h"

// time, pid, tid, source, type, category, id, sid (empty when none), strings and data.
typedef orv::eventlog::Record OrvEventLogRecord;

// Every well-formed record of the file, in order (an empty path: the event-log file of the
// settings; an absent file: none).
ORV_TEST_API std::vector<OrvEventLogRecord> OrvEventLogRead(const std::string& path = std::string());
