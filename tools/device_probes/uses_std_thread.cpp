// Host threads do not exist on the device.
#include <thread>
void probe() {
    std::thread t([] {});
    t.join();
}
