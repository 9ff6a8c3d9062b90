// Under Wine the test layer starts the simulators (scripts/test-layers) and
// names their ports in the environment: "<https> <http>".
#include <cstdlib>
#include <sstream>
#include <string>

#include "simulator.h"

namespace zq::testing {

namespace {

SimulatorPorts fromEnvironment(const char* name) {
  SimulatorPorts ports;
  const char* value = std::getenv(name);
  std::istringstream in(value ? value : "");
  if (!(in >> ports.https >> ports.http)) {
    ports = {};
    ports.error = std::string(name) + " is not set: run these tests through scripts/test-layers";
  }
  return ports;
}

}  // namespace

SimulatorPorts simulatorPorts() { return fromEnvironment("ZQ_SIM_PORTS"); }
SimulatorPorts supportBaseSimulatorPorts() { return fromEnvironment("ZQ_SIM_BASE_PORTS"); }
SimulatorPorts rogueSimulatorPorts() { return fromEnvironment("ZQ_SIM_ROGUE_PORTS"); }

}  // namespace zq::testing
