// Ports of 127.0.0.1 a test holds for its whole life with a socket bound and never listening. A
// port picked free and let go can be taken at once by a test running beside this one; the system
// never hands out a port that is held, and a connection to a held port nobody listens on is
// refused at once (the kernel answers with a reset).
#pragma once

namespace pelk::test {

// A port that refuses every connection while this object lives: no other socket can bind it.
// "localhost" may reach ::1 as well, so the same port is held there too where the machine has it.
class HeldClosedPort {
 public:
  HeldClosedPort();  // throws when no port can be held
  ~HeldClosedPort();
  HeldClosedPort(HeldClosedPort&& other) noexcept;
  HeldClosedPort& operator=(HeldClosedPort&&) = delete;
  HeldClosedPort(const HeldClosedPort&) = delete;

  int port() const { return port_; }

 private:
  int v4_ = -1;
  int v6_ = -1;
  int port_ = 0;
};

// A port held for a server this test starts or asks for: held with address reuse, so a server
// that binds with address reuse too (sshd, for its own port and for remote forwards; pelk's local
// listeners) can listen on it, while the system hands it to nobody else. Whenever that server is
// not listening, the port refuses, so a listener can be stopped and registered again on it.
class ReservedPort {
 public:
  ReservedPort();  // throws when no port can be held
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&&) = delete;
  ReservedPort(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace pelk::test
