// The libcurl client against the simulator.
#include "http_client_cases.inc"
