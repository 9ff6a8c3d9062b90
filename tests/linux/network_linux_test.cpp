#include "server_check_cases.inc"
