#pragma once
// Where the window finds its program folder when it was started without one (an installed program, from the
// desktop's menu): the operator's choice, asked for once and remembered in the user's settings.
#include "app/Dialogs.h"

#include <string>

// The program folder the operator chose for the window, remembered in the user's settings; empty when none.
std::string rememberedProgramFolder();
void rememberProgramFolder(const std::string& folder);
// True when a folder holds no company table: an installed program's own folder (/usr/bin), say.
bool lacksCompanyTable(const std::string& folder);
// Asks the operator for the program folder, explaining why, and remembers it; empty when cancelled.
std::string askForProgramFolder(IDialogs& dialogs, const std::string& start);
