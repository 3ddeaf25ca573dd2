// The virtual device's serial ports, I2C and SPI buses, DMA channels and
// SAI: set-up at every boot, and the log port's output.
//
// Lifecycle: every model registers one boot hook the first time its register
// block is linked in; at each boot the hook resets the models to their power-on
// state and attaches their register blocks (peers, devices and outputs that a
// test or a program set stay attached).
//
// The log port (USART6) goes where BRAMBLE_LOG_PORT says, read at the first
// boot: "stdout", "pty" (a pseudo-terminal; its path is printed on standard
// error and the boot waits up to BRAMBLE_LOG_PORT_WAIT seconds, default 30,
// for a terminal to open it), or a file path (created or truncated). Unset:
// nowhere but the model's own record.
#pragma once

#include <string>

// Registers the boot hook once (the models call it).
void sim_buses_register_boot_hook();
// Opens a log port output as BRAMBLE_LOG_PORT describes it; returns the file
// descriptor (-1 for none) and, for a pseudo-terminal, its path in `pty_path`.
int sim_buses_open_log_port(const std::string& setting, std::string* pty_path);
// Waits (at most max_ms) until the terminal on the log's pseudo-terminal has
// read what the port sent: a program that ends at once would take the last
// lines with it. Returns at once for any other output.
void sim_buses_drain_log_port(int max_ms);
