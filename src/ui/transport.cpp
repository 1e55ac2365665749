// The main window's transport choice: rsh (the default) or ssh.
#include "settings/settings.h"
#include "app/app.h"
#include "ui/ui.h"

namespace {

constexpr const char* ENTRIES[] = {"rsh", "ssh"};  // in the order of Transport

win::HWND Choice(win::HWND window) { return win::GetDlgItem(window, IDC_TRANSPORT); }

}  // namespace

void InitTransportChoice(win::HWND window) {
  for (const char* entry : ENTRIES)
    win::SendMessage(Choice(window), win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(entry));
  ShowTransportChoice(window);
}

void TransportChosen(win::HWND window) {
  win::LRESULT chosen = win::SendMessage(Choice(window), win::CB_GETCURSEL, 0, 0);
  settings.transport = chosen == 1 ? Transport::Ssh : Transport::Rsh;
  ShowTransportChoice(window);
}
