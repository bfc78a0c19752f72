#ifndef QH_HANDLER_RUN_H
#define QH_HANDLER_RUN_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// The handler's document root when DOCUMENT_ROOT is unset or empty.
extern const char kBuiltinRoot[];

// One run of the built handler, as a web server would start it: with every
// signal at its default and none blocked, unless hostile_start says otherwise.
struct HandlerCall {
    std::vector<std::string> env; // "NAME=value", the whole environment
    std::string body;             // written to standard input, then closed
    std::vector<int> closed_fds;  // any of 0-2 to leave closed at start
    bool close_stdout_early = false; // the client goes away before the page
    // Start with signals blocked and ignored and a stray descriptor open, as
    // some servers leave them.
    bool hostile_start = false;
    bool bind_trace = true;       // catch 127.0.0.1:9514; false leaves it unbound
    bool bind_stop = true;        // catch 127.0.0.1:9515; false leaves it unbound
    // Words run before the emulator and the handler, such as a command that
    // changes the user, the limits or the mounts and then executes the rest.
    std::vector<std::string> prefix;
    // The handler binary; empty means the build's, from QUILLHORN_BIN.
    std::string bin;
    // Files or directories bound over others (source, target) in a mount
    // namespace of the run's own; needs root.
    std::vector<std::pair<std::string, std::string>> bind_mounts;
    // A directory that stands at kBuiltinRoot in the run's own mount
    // namespace, so that no page of the machine's is seen there; needs root.
    std::string builtin_root;
};

struct HandlerResult {
    std::string out;                // standard output, byte for byte
    int status = -1;                // exit status, -1 when it did not exit
    std::vector<std::string> trace; // datagrams that reached 127.0.0.1:9514
    std::vector<std::string> stop;  // datagrams that reached 127.0.0.1:9515
};

// Path of the built handler, from QUILLHORN_BIN.
std::string handler_path();

// Whether the handler runs under qemu-user, which shows a few things of the
// host differently: the numbers of the real-time signals, and a thread of its
// own in every process.
bool under_qemu();

// Whether the handler runs under any emulator or checker (qemu, valgrind).
bool handler_emulated();

// Whether runs can be given mounts of their own (bind_mounts, builtin_root).
bool private_mounts_available();

// Runs the handler with the fixed trace and stop ports caught on 127.0.0.1,
// and returns once it and every process of its process group have ended.
HandlerResult run_handler(const HandlerCall& call);

class UdpCatcher;

// A run of the handler that the test steps through: started on
// construction, in a process group of its own that is killed, whole, when
// the run is abandoned or overruns.
class HandlerRun {
public:
    explicit HandlerRun(const HandlerCall& call);
    ~HandlerRun();
    HandlerRun(const HandlerRun&) = delete;
    HandlerRun& operator=(const HandlerRun&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Writes the body and reads standard output until it ends; false when
    // it has not ended within the time given.
    bool wait_output(double seconds);
    const std::string& output() const { return result_.out; }
    // Collects the trace lines that have arrived, waiting up to timeout_ms
    // for the count to reach n; the lines so far.
    const std::vector<std::string>& trace(size_t n = 0, int timeout_ms = 0);
    // Whether the handler process itself has exited (it is then reaped).
    bool exited();
    // Waits for the end of the handler and of its process group, killing
    // them after 30 s, and returns everything the run produced.
    HandlerResult finish();
    // Binds source over target in the mount namespace of the running
    // handler (given bind_mounts or builtin_root); false when it failed.
    bool bind_over(const std::string& source, const std::string& target);
    // Kills the handler and its process group at once.
    void kill_group();

private:
    HandlerCall call_;
    HandlerResult result_;
    std::unique_ptr<UdpCatcher> trace_;
    std::unique_ptr<UdpCatcher> stop_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int in_fd_ = -1;
    size_t written_ = 0;
};

// Reaps the children that have ended: a test process adopts what its runs
// leave behind, such as players that outlive the handler.
void reap_exited_children();

// The message part of a trace line "hh:mm:ss.mmm quillhorn message\n", or
// "<malformed: line>" when the line is not in that form.
std::string trace_message(const std::string& line);

// A temporary directory removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content, int mode = 0644) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);

#endif
