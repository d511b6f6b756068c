// kestrelctl run as a child process for the end-to-end tests: its exit
// status, standard output and standard error, with an empty standard input
// so that no prompt can wait.
#pragma once

#include "tests/support/NetNamespace.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::test {

struct CtlRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class ScratchDir {
  public:
    ScratchDir() {
        char pattern[] = "/tmp/kestrelctl-reads-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~ScratchDir() { RunCommand("rm -rf '" + dir_ + "'"); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// arguments is a shell word list (without single quotes); environment holds
// extra assignments.
inline CtlRun RunCtl(const ScratchDir& scratch, const std::string& arguments,
                     const std::string& environment = "") {
    const std::string out = scratch.Path("out"), err = scratch.Path("err");
    const std::string command = environment + " " KESTRELCTL_PATH " " + arguments + " >" + out +
                                " 2>" + err + " </dev/null";
    const int raw = std::system(("setsid sh -c '" + command + "'").c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadWholeFile(out), ReadWholeFile(err)};
}

} // namespace kestrel::test
