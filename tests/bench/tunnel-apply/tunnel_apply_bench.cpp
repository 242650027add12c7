// The tunnel driver of this process, driven line by line on standard input for the apply
// benchmark (one answer line per command):
//   apply <private-key> <address/len> <listen-port> <id,public-key,virtual-ip,endpoint>...
//       brings korvane0 to that configuration; answers "ok <microseconds Apply took>"
//   teardown | quit
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "wg/userspace.h"

using namespace korvane;

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w[0] == "apply" && w.size() >= 4) {
      wg::InterfaceConfig c;
      c.Name = "korvane0";
      c.PrivateKey = w[1];
      c.Address = w[2];
      c.ListenPort = std::stoi(w[3]);
      c.ConfPath = dir + "/korvane0.conf";
      for (std::size_t i = 4; i < w.size(); ++i) {
        auto f = split(w[i], ",");
        if (f.size() != 4) continue;
        types::Peer p;
        p.ID = f[0];
        p.Name = f[0];
        p.PublicKey = f[1];
        p.VirtualIP = f[2];
        p.Endpoints = {f[3]};
        c.Peers.push_back(p);
      }
      auto t0 = std::chrono::steady_clock::now();
      Status s = wg::Apply(c);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (s) {
        std::cout << "ok " << us << std::endl;
      } else {
        std::string m = s.error().message();
        for (char& ch : m) ch = ch == '\n' ? '|' : ch;
        std::cout << "err " << m << std::endl;
      }
    } else if (w[0] == "teardown") {
      (void)wg::Teardown("korvane0");
      std::cout << "ok" << std::endl;
    } else if (w[0] == "quit") {
      std::cout << "ok" << std::endl;
      return 0;
    } else {
      std::cout << "err unknown command" << std::endl;
    }
  }
  return 0;
}
