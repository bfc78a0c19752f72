#ifndef QH_HANDLER_RUN_H
#define QH_HANDLER_RUN_H

#include <string>
#include <vector>

// One run of the built handler, as a web server would start it.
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

// Runs the handler with the fixed trace and stop ports caught on 127.0.0.1,
// and returns once it has exited and its standard output has closed.
HandlerResult run_handler(const HandlerCall& call);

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
