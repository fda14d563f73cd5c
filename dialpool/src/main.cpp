// dialpool run --fleet FILE [--api ADDR] [--log-format text|json]
// dialpool check FILE
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "fleet.h"

namespace {

constexpr int kUsageExit = 2;

int usage() {
    std::cerr << "usage: dialpool run --fleet FILE [--api ADDR] [--log-format text|json]\n"
                 "       dialpool check FILE\n";
    return kUsageExit;
}

int check(const std::string& path) {
    auto load = dialpool::loadFleet(path);
    for (const auto& e : load.errors) std::cerr << dialpool::formatFleetError(path, e) << "\n";
    if (!load.ok()) return 2;
    std::cout << path << ": " << load.fleet.hosts.size() << " hosts\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    if (command == "check") {
        if (argc != 3) return usage();
        return check(argv[2]);
    }
    return usage();
}
