// The ssh transport asks through these dialogs (or on the terminal, without
// a display), from its own code between two libssh calls. An answer goes
// straight into the caller's buffer and the entry is cleared: nothing typed
// stays in the dialog or here.
#include "ui/ssh_dialogs.h"

#include <cstring>
#include <string>

#include "app/app.h"
#include "log/log.h"
#include "net/ssh.h"
#include "ui/ui.h"

namespace {

// Borrows the caller's strings. TrustHostKey keeps this on its stack, which works because
// DialogBoxParam returns only once the dialog has ended.
struct HostKeyShown {
  const char* host;
  const char* keyType;
  const char* fingerprint;
};

// The answer points at the caller's own buffer of size bytes; SSHASKDLG writes there directly,
// without a copy in between.
struct Question {
  const char* title;
  const char* prompt;
  char* answer;
  std::size_t size;
};

void SetLine(win::HWND dialog, int id, const std::string& text) { win::SetDlgItemText(dialog, id, text.c_str()); }

// Only OK counts as trust; any other result, a dialog that could not open included, is a no.
bool TrustHostKey(const char* host, const char* keyType, const char* fingerprint) {
  HostKeyShown shown{host, keyType, fingerprint};
  return win::DialogBoxParam(app.instance, SSH_HOSTKEY_TEMPLATE, app.mainWindow, HOSTKEYDLG,
                             reinterpret_cast<win::LPARAM>(&shown)) == win::IDOK;
}

void RefuseHostKey(const char* text) {
  win::MessageBox(app.mainWindow, text, "Host key refused", win::MB_OK | win::MB_ICONSTOP);
}

bool Ask(const char* title, const char* prompt, bool echo, char* answer, std::size_t size) {
  Question question{title, prompt, answer, size};
  // Emptied first, so a cancelled or failed dialog leaves an empty string. The buffer must hold at
  // least one byte.
  answer[0] = '\0';
  // Both templates share SSHASKDLG, so each needs the same control ids for prompt and answer.
  return win::DialogBoxParam(app.instance, echo ? SSH_SHOWN_TEMPLATE : SSH_MASKED_TEMPLATE, app.mainWindow,
                             SSHASKDLG, reinterpret_cast<win::LPARAM>(&question)) == win::IDOK;
}

// The initialisers are positional and must follow the order of SshAsker's members.
// InstallSshDialogs hands out its address, so it has to outlive that call.
constexpr SshAsker DIALOGS{TrustHostKey, RefuseHostKey, Ask};

// Without a display: the question on the terminal, as OpenSSH's client puts
// it there.
bool AskOnTerminal(const char*, const char* prompt, bool echo, char* answer, std::size_t size) {
  // The title is not used here; the blank separates the prompt from what is typed.
  std::string shown = std::string(prompt) + " ";
  return win::ReadConsoleLine(shown.c_str(), answer, static_cast<int>(size), echo);
}

// WM_COMMAND does not carry the question, so it is kept here. It points into Ask's stack frame and
// is valid only while that dialog is open.
Question* openQuestion = nullptr;  // the question SSHASKDLG shows; set on WM_INITDIALOG

}  // namespace

void InstallSshDialogs() {
  SetSshAsker(&DIALOGS);
  SetSshTerminalQuestion(AskOnTerminal);
}

win::BOOL HOSTKEYDLG(win::HWND dialog, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG: {
      // The pointer TrustHostKey passed. It is needed only now, since the lines are built at once,
      // so no global is kept as for Question.
      const auto* shown = reinterpret_cast<const HostKeyShown*>(lParam);
      win::Ctl3dSubclassDlgEx(dialog, 0xFFFF);
      SetLine(dialog, IDC_HOSTKEY_HOST, std::string("Host: ") + shown->host + " is not in known_hosts.");
      SetLine(dialog, IDC_HOSTKEY_TYPE, std::string("Key type: ") + shown->keyType);
      SetLine(dialog, IDC_HOSTKEY_FINGERPRINT, std::string("Fingerprint: ") + shown->fingerprint);
      win::MessageBeep(win::MB_ICONEXCLAMATION);
      return win::TRUE_;
    }
    case win::WM_COMMAND:
      switch (static_cast<int>(wParam & 0xFFFF)) {
        case win::IDOK:
        case win::IDCANCEL:
          // The button's id becomes DialogBoxParam's result, which TrustHostKey compares with
          // IDOK.
          win::EndDialog(dialog, static_cast<int>(wParam & 0xFFFF));
          return win::TRUE_;
      }
      return win::FALSE_;
  }
  return win::FALSE_;
}

win::BOOL SSHASKDLG(win::HWND dialog, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG:
      openQuestion = reinterpret_cast<Question*>(lParam);
      win::Ctl3dSubclassDlgEx(dialog, 0xFFFF);
      win::SetWindowText(dialog, openQuestion->title);
      win::SetDlgItemText(dialog, IDC_SSH_PROMPT, openQuestion->prompt);
      win::SetFocus(win::GetDlgItem(dialog, IDC_SSH_ANSWER));
      return win::TRUE_;
    case win::WM_COMMAND:
      switch (static_cast<int>(wParam & 0xFFFF)) {
        case win::IDOK:
          // The order matters: read the field, clear it, then end the dialog. The size passed
          // limits what is written to the caller's buffer.
          win::GetDlgItemText(dialog, IDC_SSH_ANSWER, openQuestion->answer, static_cast<int>(openQuestion->size));
          win::SetDlgItemText(dialog, IDC_SSH_ANSWER, "");
          win::EndDialog(dialog, win::IDOK);
          return win::TRUE_;
        case win::IDCANCEL:
          // The typed text is dropped unread, and the caller keeps the empty string Ask put there.
          win::SetDlgItemText(dialog, IDC_SSH_ANSWER, "");
          win::EndDialog(dialog, win::IDCANCEL);
          return win::TRUE_;
      }
      return win::FALSE_;
  }
  return win::FALSE_;
}
