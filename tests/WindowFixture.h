/*
 * Builds a test main window over a freshly made demo workspace in a temporary folder, with every
 * dialog replaced by a recorder. The WindowTest constructor first creates the workspace and then
 * moves the working folder into it. makeForm hands TForm1 a FakeDialogs, an optional zip control
 * and the workspace path with a trailing slash. It keeps a raw pointer to the fake so a test can
 * script answers and read back what was shown. Teardown destroys the form first, then restores the
 * working folder, and the temporary folder goes last.
 */
#pragma once
// A main window on a demo workspace, with every dialog answered by the test.
#include "app/TForm1.h"
#include "archive/TZipControl.h"
#include "dbserver/DbAdmin.h"
#include "fsutil/Paths.h"
#include "fsutil/Utf.h"
#include "tests/TestSupport.h"
#include "workspace/DemoWorkspace.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <deque>
#include <unistd.h>

// Records every box and answers as told; nothing blocks.
struct FakeDialogs : IDialogs {
    // Each dialog method appends one line tagged with its kind, so a test can compare the whole
    // sequence of boxes in the order the form raised them.
    std::vector<std::string> shown;
    std::deque<bool> answers; // for the warning questions; No when empty
    // Returned unchanged by openFile, so an empty optional reaches the form exactly as if the
    // picker had produced nothing.
    std::optional<std::string> fileAnswer;
    OpenFileRequest lastRequest;

    void plainMessage(const std::string& text) override { shown.push_back("plain: " + text); }
    bool warningQuestion(const std::string& text, DefaultAnswer defaultAnswer) override {
        // The default answer only changes the recorded text; the value handed back to the form
        // always comes from the answers queue.
        shown.push_back(
            std::string(defaultAnswer == DefaultAnswer::No ? "warning (default No): " : "warning: ") + text);
        if (answers.empty()) return false;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    void information(const std::string& text) override { shown.push_back("information: " + text); }
    void errorBox(const std::string& text) override { shown.push_back("error: " + text); }
    std::optional<std::string> openFile(const OpenFileRequest& request) override {
        // Kept so that after the call a test can inspect what the form asked the file picker for.
        lastRequest = request;
        shown.push_back("open file");
        return fileAnswer;
    }
    std::optional<ServerLogin> trustAnswer;
    std::optional<ServerLogin> trustServer(const ServerTrustRequest& request) override {
        // Records the address and the fingerprint, and adds " (changed)" only when the request
        // says this server was trusted before.
        shown.push_back("trust server: " + request.address + " " + request.fingerprint +
                        (request.trustedBefore ? " (changed)" : ""));
        return trustAnswer;
    }
    std::optional<size_t> generationAnswer;
    std::vector<GenerationRow> generationsShown;
    std::optional<size_t> chooseGeneration(const std::string& company,
                                           const std::vector<GenerationRow>& rows) override {
        shown.push_back("history: " + company);
        // Overwritten on every call, so it holds only the rows of the most recent history dialog.
        generationsShown = rows;
        return generationAnswer;
    }
    std::optional<std::string> folderAnswer;
    std::optional<std::string> chooseFolder(const std::string& title, const std::string&) override {
        shown.push_back("choose folder: " + title);
        return folderAnswer;
    }
};

// Runs with the working folder set to a workspace, as the program runs from its own folder.
class WorkingFolder {
  public:
    // previous_ is read in the initializer, before the body changes folders, so the destructor can
    // return to the folder the test started in.
    explicit WorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~WorkingFolder() { std::filesystem::current_path(previous_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

  private:
    std::filesystem::path previous_;
};

// Points the drive root somewhere else for a test, and back at "/" however the test ends.
class ScopedDriveRoot {
  public:
    explicit ScopedDriveRoot(const std::filesystem::path& root) { fsutil::setDriveRoot(root); }
    // Resets to "/" rather than to the root that was set before, so a nested pair of these does
    // not restore the outer one's root.
    ~ScopedDriveRoot() { fsutil::setDriveRoot("/"); }
    ScopedDriveRoot(const ScopedDriveRoot&) = delete;
    ScopedDriveRoot& operator=(const ScopedDriveRoot&) = delete;
};

class WindowTest : public ::testing::Test {
  protected:
    WindowTest() {
        // The workspace must exist before WorkingFolder moves into it, which is why this comes
        // first.
        workspace::makeDemoWorkspace(ws().string(), fixed::kPassword);
        cwd = std::make_unique<WorkingFolder>(ws());
    }
    ~WindowTest() override {
        // The form is destroyed while the working folder is still the workspace; then the previous
        // folder is restored before dir, the first member, removes the temporary tree.
        form.reset();
        cwd.reset();
    }

    std::filesystem::path ws() const { return dir.path() / "ws"; }

    TForm1& makeForm(std::unique_ptr<archive::IZipControl> zip = nullptr) {
        auto fake = std::make_unique<FakeDialogs>();
        // A raw pointer kept after ownership moves into the form. It is valid only while form
        // holds this TForm1, and a second call to makeForm replaces both the form and the pointer.
        dialogs = fake.get();
        form = std::make_unique<TForm1>(TForm1Parts{std::move(fake), std::move(zip), ws().string() + "/"});
        return *form;
    }

    // Opens the given dictionary with the fixed server user and password and returns the admin
    // dump, so a test can compare database contents as text.
    std::string dump(const std::string& dictionary) {
        dbserver::TDbConnection connection;
        connection.setConnectPath(dictionary);
        connection.Username = fixed::kServerUser;
        connection.Password = fixed::kPassword;
        return dbserver::admin::dump(connection);
    }

    // Reads through form, so makeForm must have been called before this.
    std::string statement() const { return form->dbqry1.SQL.Lines().at(0); }

    testsupport::TempDir dir;
    std::unique_ptr<WorkingFolder> cwd;
    std::unique_ptr<TForm1> form;
    FakeDialogs* dialogs = nullptr;
};
