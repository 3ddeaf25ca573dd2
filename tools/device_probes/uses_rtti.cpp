// Firmware is built without RTTI.
struct Base {
    virtual ~Base() = default;
};
struct Derived : Base {};
bool probe(Base* b) { return dynamic_cast<Derived*>(b) != nullptr; }
