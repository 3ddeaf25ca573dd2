// Host operating-system headers do not exist on the device.
#include <sys/socket.h>
int probe() { return socket(0, 0, 0); }
