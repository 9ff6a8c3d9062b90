// The WinHTTP client against the simulator, under Wine.
#include "http_client_cases.inc"
