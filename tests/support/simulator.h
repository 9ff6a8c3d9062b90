// The support-site simulator (tools/simulator) as the platform tests see it.
// Each platform provides simulatorPort(): Linux starts the simulator itself,
// under Wine the test layer starts it and names the ports in the environment.
#pragma once

#include <string>

namespace zq::testing {

struct SimulatorPorts {
  int https = 0;
  int http = 0;       // plain http, for redirects that leave https
  std::string error;  // why there is no simulator
};

// A simulator on a free port, started once per test program.
SimulatorPorts simulatorPorts();
// A simulator on the port of the built-in support address, for the code that
// always talks to supportBase.
SimulatorPorts supportBaseSimulatorPorts();
// A simulator whose certificate names localhost but comes from a CA nobody
// trusts (build/testca/rogue).
SimulatorPorts rogueSimulatorPorts();

}  // namespace zq::testing
