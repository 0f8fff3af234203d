// Identification of this build, fixed when the build is configured.
#pragma once

extern const char* const buildTime;      // YYYYMMDD-HHMM
extern const char* const buildRevision;  // short identifier of the source revision
extern const char* const buildBranch;    // name of the source branch
