// A long link on loopback: a TCP relay that holds every byte for a fixed
// delay in each direction before passing it on (this machine's kernel has no
// netem). Each accepted connection gets its own connection to the target.
//
//   delay_relay LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_MS [LIFETIME_S]
//
// Loopback addresses only. It prints "ready" when it listens and ends by
// itself after LIFETIME_S seconds (default 3600), or on SIGTERM/SIGINT.
// What one direction holds is capped (kHeldCap): a sender then waits, as on
// a link whose bandwidth-delay product is full.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kHeldCap = 64u << 20;  // bytes held per direction
constexpr std::size_t kReadSize = 256u << 10;

volatile sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

struct Chunk {
  Clock::time_point due;
  std::string bytes;
  std::size_t sent = 0;
};

// One direction of one connection: bytes read from `from`, held, written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> held;
  std::size_t heldBytes = 0;
  bool readEnded = false;  // from sent its end; passed on once held is empty
  bool shut = false;
};

struct Pair {
  Direction up, down;  // client -> target, target -> client
  bool Done() const { return up.shut && down.shut; }
  ~Pair() {
    ::close(up.from);
    ::close(up.to);
  }
};

bool IsLoopback(const char* text) { return std::strncmp(text, "127.", 4) == 0; }

sockaddr_in AddressOf(const char* text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (!IsLoopback(text) || inet_pton(AF_INET, text, &address.sin_addr) != 1) {
    std::fprintf(stderr, "delay_relay: not a loopback address: %s\n", text);
    std::exit(2);
  }
  return address;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void ReadInto(Direction& d, Clock::duration delay) {
  if (d.readEnded || d.heldBytes >= kHeldCap) return;
  std::string buffer(kReadSize, '\0');
  ssize_t got = ::read(d.from, buffer.data(), buffer.size());
  if (got > 0) {
    buffer.resize(static_cast<std::size_t>(got));
    d.heldBytes += buffer.size();
    d.held.push_back({Clock::now() + delay, std::move(buffer)});
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    d.readEnded = true;
  }
}

void WriteDue(Direction& d) {
  Clock::time_point now = Clock::now();
  while (!d.held.empty() && d.held.front().due <= now) {
    Chunk& chunk = d.held.front();
    ssize_t put = ::write(d.to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent);
    if (put < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      d.held.clear();  // the far side is gone
      d.heldBytes = 0;
      d.readEnded = true;
      break;
    }
    chunk.sent += static_cast<std::size_t>(put);
    if (chunk.sent < chunk.bytes.size()) return;
    d.heldBytes -= chunk.bytes.size();
    d.held.pop_front();
  }
  if (d.held.empty() && d.readEnded && !d.shut) {
    ::shutdown(d.to, SHUT_WR);
    d.shut = true;
  }
}

bool WantsWrite(const Direction& d) {
  return !d.held.empty() && d.held.front().due <= Clock::now();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: delay_relay LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_MS [LIFETIME_S]\n");
    return 2;
  }
  const sockaddr_in listenAddress = AddressOf(argv[1], std::atoi(argv[2]));
  const sockaddr_in target = AddressOf(argv[3], std::atoi(argv[4]));
  const auto delay = std::chrono::milliseconds(std::atoi(argv[5]));
  const auto endAt = Clock::now() + std::chrono::seconds(argc > 6 ? std::atoi(argv[6]) : 3600);
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  signal(SIGPIPE, SIG_IGN);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof listenAddress) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("delay_relay: listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::unique_ptr<Pair>> pairs;
  while (!stopping && Clock::now() < endAt) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    Clock::time_point next = Clock::now() + std::chrono::milliseconds(200);
    for (auto& pair : pairs) {
      for (Direction* d : {&pair->up, &pair->down}) {
        short events = 0;
        if (!d->readEnded && d->heldBytes < kHeldCap) events |= POLLIN;
        fds.push_back({d->from, events, 0});
        fds.push_back({d->to, static_cast<short>(WantsWrite(*d) ? POLLOUT : 0), 0});
        if (!d->held.empty() && d->held.front().due < next) next = d->held.front().due;
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    ::poll(fds.data(), fds.size(), static_cast<int>(wait < 0 ? 0 : wait + 1));
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
          ::close(client);
          ::close(server);
        } else {
          NoDelay(client);
          NoDelay(server);
          auto pair = std::make_unique<Pair>();
          pair->up.from = client;
          pair->up.to = server;
          pair->down.from = server;
          pair->down.to = client;
          pairs.push_back(std::move(pair));
        }
      }
    }
    for (auto& pair : pairs) {
      for (Direction* d : {&pair->up, &pair->down}) {
        ReadInto(*d, delay);
        WriteDue(*d);
      }
    }
    std::erase_if(pairs, [](const std::unique_ptr<Pair>& pair) { return pair->Done(); });
  }
  return 0;
}
