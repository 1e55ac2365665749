// The transport choice: tarn.ini's transport key, the main window's Via
// list (the Local user field only applies to rsh) and -S on the command line.
#include <gtest/gtest.h>

#include "engine/transfer.h"
#include "app/app.h"
#include "net/testing.h"
#include "net/winsock.h"
#include "platform/win/testing.h"
#include "settings/settings.h"
#include "ui/ui.h"
#include "ui/ui_support.h"

namespace {

// The words come by value so that the parser gets writable, living storage for its pointers. A
// win::Throw that unwinds out of it becomes -1; the test ignores this result and reads
// transfer.outcome and the log instead.
int Parse(std::vector<std::string> words) {
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  try {
    return ParseCommandLineWords(static_cast<int>(pointers.size()), pointers.data());
  } catch (const win::Throw&) {
    return -1;
  }
}

class TransportTest : public ::testing::Test {
 protected:
  // The real engine is in place, so a command line that parses goes on as far as the host lookup.
  void SetUp() override {
    uitest::FreshProgram(RunRcp);
    ASSERT_NE(uitest::OpenTestMainWindow(), win::NULL_HWND);
  }
  void TearDown() override { uitest::EndProgram(); }
};

TEST_F(TransportTest, DashSNamesTheTransportAndAnyOtherWordIsAUsageError) {
  winsock::SetOverridesOnly(true);  // nothing is reached
  // The rows give the value as a word of its own, joined on as in -Sssh, and after a bundled flag
  // as in -rS. Where usageError is true, transport is only filler and is not compared.
  struct Case {
    std::vector<std::string> words;
    bool usageError;
    Transport transport;
  } cases[] = {
      {{"tarn", "-S", "ssh", "f", "nowhere:d"}, false, Transport::Ssh},
      {{"tarn", "-Sssh", "-r", "f", "nowhere:d"}, false, Transport::Ssh},
      {{"tarn", "-rS", "rsh", "f", "nowhere:d"}, false, Transport::Rsh},
      {{"tarn", "-S", "sftp", "f", "nowhere:d"}, false, Transport::Sftp},
      {{"tarn", "f", "nowhere:d"}, false, Transport::Ssh},  // the settings' choice
      {{"tarn", "-S", "telnet", "f", "nowhere:d"}, true, Transport::Rsh},
      {{"tarn", "-S"}, true, Transport::Rsh},
  };
  settings.transport = Transport::Ssh;
  for (const auto& row : cases) {
    // The row {"tarn", "-S"} has no words[2], so its trace takes the last word alone.
    SCOPED_TRACE(row.words.size() > 2 ? row.words[1] + " " + row.words[2] : row.words.back());
    // All rows log to the same control; without clearing it, a message from an earlier row could
    // satisfy the search.
    win::SetWindowText(app.logControl, "");
    // Starts from something other than the settings' Ssh, so the row without -S passes only if
    // parsing copied the settings' choice.
    transfer.transport = Transport::Rsh;
    Parse(row.words);
    EXPECT_EQ(transfer.outcome == RunOutcome::UsageError, row.usageError) << uitest::WindowText(app.logControl);
    if (row.usageError) {
      // A missing word gets the same message as a wrong one: the bare -S row ends here too.
      EXPECT_NE(uitest::WindowText(app.logControl).find("Unknown transport"), std::string::npos) << uitest::WindowText(app.logControl);
    } else {
      EXPECT_EQ(transfer.transport, row.transport);
      EXPECT_NE(uitest::WindowText(app.logControl).find("host nowhere unknown"), std::string::npos) << uitest::WindowText(app.logControl);
    }
  }
  settings.transport = Transport::Rsh;
  // Put back by hand for later tests. The checks above are EXPECTs, so a failed row still reaches
  // this line.
  winsock::SetOverridesOnly(false);
}

TEST_F(TransportTest, TarnIniAndTheWindowShareTheChoiceAndSshSetsLocalUserAside) {
  win::HWND window = app.mainWindow;
  win::HWND choice = win::GetDlgItem(window, IDC_TRANSPORT);
  win::HWND localUser = win::GetDlgItem(window, IDC_LUSER);
  struct Case {
    const char* ini;
    Transport read;
  } cases[] = {
      {"[Tarn]\nrhost=h\n", Transport::Rsh},
      {"[Tarn]\ntransport=ssh\n", Transport::Ssh},
      {"[Tarn]\ntransport=sftp\n", Transport::Sftp},
      {"[Tarn]\ntransport=SSH2\n", Transport::Rsh},
  };
  // Order matters: SSH2 follows sftp, so reading Rsh there shows that an unknown word resets the
  // choice instead of leaving the last one.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.ini);
    uitest::WriteIni(row.ini);
    LoadSettings();
    EXPECT_EQ(settings.transport, row.read);
    // The enum's values double as list positions: 0 rsh, 1 ssh, 2 sftp. Reordering either one
    // alone breaks this.
    EXPECT_EQ(win::SendMessage(choice, win::CB_GETCURSEL, 0, 0), static_cast<int>(row.read));
    EXPECT_EQ(win::IsWindowEnabled(localUser), row.read == Transport::Rsh);
  }
  // The user picks rsh from the list by the keyboard's route too: the
  // list takes the focus by Tab like every field.
  win::testing::ChooseComboItem(choice, 0);
  uitest::Pump();
  EXPECT_EQ(settings.transport, Transport::Rsh);
  EXPECT_TRUE(win::IsWindowEnabled(localUser));
  win::testing::ChooseComboItem(choice, 1);
  uitest::Pump();
  EXPECT_EQ(settings.transport, Transport::Ssh);
  EXPECT_FALSE(win::IsWindowEnabled(localUser));
  SaveSettings();
  // The newline in the search pins the whole value; transport=ssh with more letters after it would
  // not match.
  EXPECT_NE(uitest::ReadFile(uitest::IniPath()).find("transport=ssh\n"), std::string::npos) << uitest::ReadFile(uitest::IniPath());
  win::testing::ChooseComboItem(choice, 2);
  uitest::Pump();
  EXPECT_EQ(settings.transport, Transport::Sftp);
  EXPECT_FALSE(win::IsWindowEnabled(localUser));
  SaveSettings();
  EXPECT_NE(uitest::ReadFile(uitest::IniPath()).find("transport=sftp\n"), std::string::npos) << uitest::ReadFile(uitest::IniPath());
  win::testing::ChooseComboItem(choice, 0);
  uitest::Pump();
}

}  // namespace
