// The writer's option flags and option table.
#pragma once

#include "cmdopt.h"

extern bool cChecksumOnly;
extern bool cDoReboot;
extern bool cVerifyOnly;
extern bool cVerify;
extern bool cHasChecksum;
extern bool cDryRun;
extern bool cProgressInNewLine;
extern bool cNoImageTypeCheck;
extern bool cEraseAll;
extern bool cWriteCleanMarker;
extern bool cMarkBadBlocks;
extern bool cSilent;
extern const char* szTmpDir;
// Handed to the boot-stream tool only; never printed.
extern const char* szKey;

extern const CmdOptEntry kWriterOptions[];
extern const char* const kWriterUsage;
