/*
 * Keeps the operator's chosen program folder in a per-user INI file under the organisation and
 * application name "backuptool", and asks for it through the IDialogs seam.
 */
#include "app/ProgramFolder.h"

#include "fsutil/Paths.h"

#include <QSettings>

std::string rememberedProgramFolder() {
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "backuptool", "backuptool");
    // A missing key gives an empty string.
    return settings.value("workspace").toString().toStdString();
}

void rememberProgramFolder(const std::string& folder) {
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "backuptool", "backuptool");
    settings.setValue("workspace", QString::fromStdString(folder));
}

bool lacksCompanyTable(const std::string& folder) {
    // A separator is added only when missing, so "/usr/bin" and "/usr/bin/" both test
    // "/usr/bin/MCOMPANY.tbl".
    return !fsutil::fileExists(folder + (folder.ends_with('/') ? "" : "/") + "MCOMPANY.tbl");
}

std::string askForProgramFolder(IDialogs& dialogs, const std::string& start) {
    dialogs.information("Choose the program folder: the folder that holds the company table MCOMPANY, the "
                        "companies' databases under COMPANY and the settings file KORVA.ini. The choice is "
                        "remembered; change it later from the window's menu (right mouse button).");
    const auto chosen = dialogs.chooseFolder("Program folder", start);
    // Cancelling leaves the remembered folder untouched.
    if (!chosen) return "";
    rememberProgramFolder(*chosen);
    return *chosen;
}
