#pragma once
// The service control manager of this system. A running service is reached through a Unix
// stream socket in its archive root ("<root>/<service name>.sock"); the service process serves
// it from its dispatcher thread and answers status queries and controls. Status and
// interrogate and the user-defined controls (128 to 255) are open to every local user; stop and
// shutdown are accepted only from root or the service's own user (peer credentials).
//
// Server side (the recorder): StartServiceCtrlDispatcher, RegisterServiceCtrlHandler and
// SetServiceStatus, with the semantics of their Windows namesakes. The process runs as a service
// when systemd started it as a notify service (NOTIFY_SOCKET) or when StartService started it
// detached (VELMORA2_SERVICE=1); otherwise the dispatcher refuses at once and the program runs
// as a plain program. Under systemd the states are also reported through the notify protocol
// (READY=1 when running, STOPPING=1 when stop-pending); SIGTERM and SIGINT are the stop control.
//
// Client side (the viewer, velmora2ctl, velmora2-web, the starter, tests): QueryServiceStatus,
// ControlService, StartService, each naming the archive root and the service name.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::service {

// Service types, states, accepted controls and controls (winsvc.h values).
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Error codes (winerror.h values), from GetLastError() after a failed call.
constexpr uint32_t NO_ERROR = 0;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;

struct SERVICE_STATUS {
  uint32_t dwServiceType = 0;
  uint32_t dwCurrentState = 0;
  uint32_t dwControlsAccepted = 0;
  uint32_t dwWin32ExitCode = 0;
  uint32_t dwServiceSpecificExitCode = 0;
  uint32_t dwCheckPoint = 0;
  uint32_t dwWaitHint = 0;
};

// The error of the last failed call of this layer on the calling thread.
uint32_t GetLastError();

// ---- Server side -------------------------------------------------------------------------

using ServiceMainFunction = void (*)();
using HandlerFunction = void (*)(uint32_t control);

struct SERVICE_TABLE_ENTRY {
  const char* serviceName;  // nullptr ends the table
  ServiceMainFunction serviceProc;
};

// The name under which the running service is reached by clients (and its socket file); the
// dispatch table's own name is not used for an own-process service.
constexpr const char* kRecorderServiceName = "Velmora2";
// The program that is the service of that name, beside the starter in the same directory.
constexpr const char* kRecorderProgramName = "Velcap2";
// The systemd unit that runs it.
constexpr const char* kRecorderUnitName = "velmora2.service";

// A station records up to eight loggers, each by a recorder of its own: logger 1's service is
// kRecorderServiceName ("Velmora2", unit velmora2.service, as it always was), logger N's is
// "Velmora2@N" (its socket "<root>/Velmora2@N.sock", unit velmora2@N.service). logger is 1..8.
// A logger whose device is a network stream runs under velmora2-stream@N.service (logger 1's
// too): the unit that may reach the network.
std::string RecorderServiceName(int logger);
std::string RecorderUnitName(int logger, bool networkSource = false);
// The logger whose recorder service has this name; 0 when it names none.
int RecorderLoggerOf(const char* serviceName);

// Environment flag set by StartService's detached start: this process is the service.
constexpr const char* kServiceFlagVariable = "VELMORA2_SERVICE";
// Set to 1 to make StartService ignore systemd and start the program detached.
constexpr const char* kNoSystemdVariable = "VELMORA2_NO_SYSTEMD";

// Runs the service: false at once (GetLastError ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when
// the process was not started as a service. Otherwise serves the socket of the service
// kRecorderServiceName in the given root on the calling thread, runs the first entry's
// service main on a thread of its own, calls the registered handler on the calling thread
// for each accepted control (and for SIGTERM/SIGINT as SERVICE_CONTROL_STOP), and returns true
// when the service main has returned.
[[nodiscard]] bool StartServiceCtrlDispatcher(const std::string& root,
                                              const SERVICE_TABLE_ENTRY* table);
// The same for the recorder service of another name (RecorderServiceName of its logger).
[[nodiscard]] bool StartServiceCtrlDispatcher(const std::string& root, const std::string& serviceName,
                                              const SERVICE_TABLE_ENTRY* table);

using SERVICE_STATUS_HANDLE = uintptr_t;  // 0 = none

// From the service main: registers the control handler; 0 when not called inside a
// dispatcher (GetLastError ERROR_INVALID_PARAMETER).
[[nodiscard]] SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* name,
                                                               HandlerFunction handler);

// Records the status that queries and controls answer with (and tells systemd about running
// and stopping). False for an unknown handle.
[[nodiscard]] bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

// From the service main, before it reports running: READY=1 is not sent with the running state
// but by the service itself (platform::NotifyReady, platform/Journal.h) once it is set up.
void DeferReadyNotification();

// Keeps a second recorder from writing the same archive: an exclusive lock (flock) on the
// archive directory itself, which cannot be deleted from under a running recorder, and on
// "<root>/Velcap2.lock", held for the life of the object. The holder writes its process id into
// the file so that a refused start can name it, and the file's lock is what other programs see
// (FlockHolder, platform/LockProbe.h). The recorder of logger N > 1 locks its own logger tree
// directory "<root>/loggerN" (made when missing) and "<root>/Velcap2@N.lock" instead, so that
// the loggers of one archive record side by side and each keeps a second recorder of itself off.
class InstanceLock {
 public:
  enum class Result { kAcquired, kHeldByAnother, kUnavailable };
  explicit InstanceLock(const std::string& root, int logger = 1);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  Result result() const { return result_; }
  // The lock file's path and, when another holds it, the process id it wrote (0 if unknown).
  const std::string& path() const { return path_; }
  long holderPid() const { return holderPid_; }

  // Whether the lock file is still the one locked (same inode). A file deleted or replaced is
  // made and locked again: the text says what happened, for the journal; empty when all is well.
  std::string Recheck();

 private:
  int dirFd_ = -1;
  int fd_ = -1;
  Result result_ = Result::kUnavailable;
  std::string path_;
  long holderPid_ = 0;
};

// ---- Client side -------------------------------------------------------------------------

// The status of the service, as its socket in the archive root tells it: a recorder running as
// the service on that archive answers, wherever its program lies (an install keeps the programs
// in /usr/lib/velmora2 and the archive in /var/lib/velmora2). One that does not answer reports
// SERVICE_STOPPED when the service is known here: its program lies in the root or beside the
// calling program. False when it is not (ERROR_SERVICE_DOES_NOT_EXIST) or when the service did
// not answer in time (ERROR_SERVICE_REQUEST_TIMEOUT).
[[nodiscard]] bool QueryServiceStatus(const std::string& root, const char* serviceName,
                                      SERVICE_STATUS* status);

// Sends a control and returns the status reported after the handler ran, through the same
// socket. False when the service is not running (ERROR_SERVICE_NOT_ACTIVE), is not known here
// (ERROR_SERVICE_DOES_NOT_EXIST, as above), refuses the caller
// (ERROR_ACCESS_DENIED for stop or shutdown from another user) or does not accept the control
// now (ERROR_SERVICE_CANNOT_ACCEPT_CTRL).
[[nodiscard]] bool ControlService(const std::string& root, const char* serviceName,
                                  uint32_t control, SERVICE_STATUS* status);

// Asks for the service to be started and returns without waiting for it to run. When systemd
// runs (/run/systemd/system) and knows the unit, through "systemctl start --no-block <unit>";
// otherwise by starting "<root>/Velcap2" detached (own session, no terminal, standard streams
// on /dev/null, not a child of the caller). False with ERROR_SERVICE_ALREADY_RUNNING when it
// answers already, ERROR_SERVICE_DOES_NOT_EXIST when there is no such program, or another
// error when the start could not be made.
[[nodiscard]] bool StartService(const std::string& root, const char* serviceName);

// The same for a recorder whose program and archive lie apart. The program is
// "<programDirectory>/Velcap2", started with `arguments` when it is started detached; the
// archive root is where a running one answers. systemd is asked only when viaSystemd is set:
// the unit runs the installed recorder with the system configuration, so a start that names
// its own archive, device or configuration, or a program outside the install, never uses it.
// `unit` names the systemd unit to ask (empty: RecorderUnitName of the service's logger).
[[nodiscard]] bool StartService(const std::string& programDirectory, const std::string& archiveRoot,
                                const char* serviceName, const std::vector<std::string>& arguments,
                                bool viaSystemd, const std::string& unit = "");

// Path of the service's socket in the root.
std::string ServiceSocketPath(const std::string& root, const char* serviceName);
// The instance lock file of a logger's recorder: "<root>/Velcap2.lock" for logger 1,
// "<root>/Velcap2@N.lock" for logger N.
std::string RecorderLockPath(const std::string& root, int logger);

}  // namespace platform::service
