// The main window's transport choice: one entry per transport, rsh (the
// default) first.
#include "settings/settings.h"
#include "app/app.h"
#include "net/transport.h"
#include "ui/ui.h"

namespace {

win::HWND Choice(win::HWND window) { return win::GetDlgItem(window, IDC_TRANSPORT); }

}  // namespace

void InitTransportChoice(win::HWND window) {
  // Entries go in by table order, which TransportChosen relies on.
  for (const TransportTable* table : ALL_TRANSPORTS)
    win::SendMessage(Choice(window), win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(table->name));
  ShowTransportChoice(window);
}

void TransportChosen(win::HWND window) {
  win::LRESULT chosen = win::SendMessage(Choice(window), win::CB_GETCURSEL, 0, 0);
  // With nothing selected CB_GETCURSEL gives CB_ERR, -1, which must not index the table; the
  // default is taken instead.
  if (chosen >= 0 && chosen < static_cast<win::LRESULT>(std::size(ALL_TRANSPORTS)))
    settings.transport = ALL_TRANSPORTS[chosen]->kind;
  else
    settings.transport = DEFAULT_TRANSPORT;
  // Shows the setting again, so the list also agrees after the fallback.
  ShowTransportChoice(window);
}
