// The socket error box, and what the error means for a copy in the log.
#pragma once

// A box with text (or "Socket Error") and the sockets' last error code.
void ShowSocketError(const char* text);
