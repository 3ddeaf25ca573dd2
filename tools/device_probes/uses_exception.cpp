// Firmware is built without exceptions.
int probe(int x) {
    if (x < 0) throw x;
    return x;
}
