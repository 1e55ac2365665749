// The dialogs of the ssh transport: an unknown host key, and a question
// (passphrase, password, a server's prompt), masked or shown as typed.
#pragma once

#include "platform/win/win.h"

inline constexpr int SSH_HOSTKEY_TEMPLATE = 105;
inline constexpr int SSH_MASKED_TEMPLATE = 106;
inline constexpr int SSH_SHOWN_TEMPLATE = 107;

inline constexpr int IDC_HOSTKEY_HOST = 601;
inline constexpr int IDC_HOSTKEY_TYPE = 602;
inline constexpr int IDC_HOSTKEY_FINGERPRINT = 603;
inline constexpr int IDC_SSH_ANSWER = 611;
inline constexpr int IDC_SSH_PROMPT = 612;

win::BOOL HOSTKEYDLG(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::BOOL SSHASKDLG(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
