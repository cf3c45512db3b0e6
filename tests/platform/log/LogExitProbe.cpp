// Logs as the program does and then returns from main, so that a test sees what reaches the listener at a
// normal end. Usage: log_exit_probe <port of a listener on 127.0.0.1> <number of lines>
#include "platform/log/MainLog.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    plat::SetLogConnections("tcp(host=127.0.0.1, port=" + std::string(argv[1]) + ")");
    plat::SetLogEnabled(true);
    const int lines = std::atoi(argv[2]);
    for (int i = 0; i < lines; ++i)
        plat::LogMessage("Check row : " + std::to_string(i) + " CID : 1100100000001");
    return 0;
}
