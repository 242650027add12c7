// Serves the names of a hosts file ("100.64.0.7 laptop.tsaly" per line) with the mesh DNS
// responder on 127.0.0.1:PORT until killed. Prints the bound address once it answers.
//   meshdns_bench_server HOSTS_FILE PORT
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meshdns/dns.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: meshdns_bench_server HOSTS_FILE PORT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::map<std::string, std::string> records;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ip, name;
    if (fields >> ip >> name) records[name] = ip;
  }
  auto server = korvane::meshdns::Server::New();
  server->Set(records);
  const std::vector<std::string> wanted = {std::string("127.0.0.1:") + argv[2]};
  auto addr = server->listenOn(wanted);
  if (!addr) {
    std::cerr << addr.error().message() << "\n";
    return 1;
  }
  if (*addr != wanted.front()) {
    std::cerr << "port " << argv[2] << " is taken (got " << *addr << ")\n";
    return 1;
  }
  std::cout << *addr << " serving " << records.size() << " names" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
