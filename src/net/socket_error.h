// The socket error box, and what the error means for a copy in the log.
#pragma once

#include <span>

// What a socket error code means for a copy, and what to do about it.
struct SocketAdvice {
  int code;
  const char* text;
  bool thenThisBinary = false;  // the text ends in a command that names Tarn's own binary
};

// A box with text (or "Socket Error") and the sockets' last error code;
// after it the log says what the code means: in the transport's words when
// its advice has a row for the code, else in those every connection shares.
void ShowSocketError(const char* text, std::span<const SocketAdvice> transportAdvice);
// The same with rsh's advice, for rcmd's connections and the engine's own boxes.
void ShowSocketError(const char* text);
// The box and the log line for a server at host that closed the connection
// before it answered: no call failed, so there is no code to show.
void ShowConnectionClosed(const char* host);
