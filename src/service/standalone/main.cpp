// `orvalin-service`: the local web service on its own (see service/standalone.hpp).
#include "service/standalone.hpp"

int main() { return orvalin::service::run_standalone(); }
