// One running program per user, program and title. The first instance binds a listening socket in
// the abstract AF_UNIX namespace, named from its program, our uid and a hash of the title; a second
// start finds the name taken, asks the first over it to raise its window, and ends without one.
//
// The name depends on nothing in the environment (XDG_RUNTIME_DIR set or not, any working
// directory), so every start of one user meets the same name; the kernel frees it when the holder
// exits, crash included, so nothing stale is ever left. Abstract names have no owner or mode:
// anyone may bind or connect to any of them. So the server drops each peer that is not our user
// (SO_PEERCRED) before it reads a byte, and the client talks only to a server of our user. A name
// held by another user (or by a socket that never answers) can neither stop the tool nor raise
// anything: the tool then runs unguarded.
#pragma once
#include <QLocalServer>
#include <QObject>
#include <string>
#include <string_view>

namespace torv {

// The socket name without its leading zero byte: "torv/<program>/<uid>/<32 hex digits of the
// title's SHA-256>". `program` is one of our fixed program names and holds no '/', so two programs
// never share a name, whatever their titles.
std::string InstanceSocketName(std::string_view program, const std::string& title);

// True when the process at the other end of the connected socket `fd` runs as our user.
bool PeerIsSameUser(int fd);

class SingleInstanceGuard final : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    kFirst,        // we are the running instance; RaiseRequested fires when a second one starts
    kAnotherRuns,  // an instance of our user holds the name; it has been asked to raise its window
    kUnguarded,    // the name is held by someone we cannot trust, or no socket: run without the guard
  };

  // Bytes a request or an answer may have; anything longer is cut off.
  static constexpr qint64 kMaxMessage = 16;

  SingleInstanceGuard(std::string_view program, const std::string& title, QObject* parent = nullptr);
  ~SingleInstanceGuard() override;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  Outcome Acquire();
  const std::string& SocketName() const { return m_name; }

 signals:
  void RaiseRequested();

 private:
  enum class Ask { kRaised, kNotOurs, kNoAnswer };
  void AcceptConnections();
  Ask AskFirstToRaise();

  std::string m_name;
  QLocalServer m_server;
};

}  // namespace torv
