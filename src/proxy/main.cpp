// The program's entry: command-line arguments are ignored.
#include "proxy/proxy.h"

int main() {
    return run_proxy();
}
