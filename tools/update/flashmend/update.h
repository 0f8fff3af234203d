// The update of every record: file checks, temporary copies, mounts, erasing, writing and the
// outside flashing programs.
#pragma once

void DoMtdUpdate();
