#!/usr/bin/env python3
"""The SiWx917 ROM bootloader's prompts on a serial line, with the Kermit
transfer left to Debian's gkermit.

    siwx917_line_adapter.py LINE FOLDER

Opens LINE (the pseudo-terminal bramble-sim --siwx917-port pty printed),
answers the bootloader dialog the updater runs for one image (banner, main
menu, baud-rate menu and the leader at the new rate, image type and slot),
then hands the line to "gkermit -r", which receives the image into FOLDER,
and reports the install as the bootloader does. Exits 0 once gkermit has
received the file, 1 otherwise.
"""
import os
import subprocess
import sys
import time
import tty

BANNER = "\r\nSiWx917 ROM bootloader (adapter)\r\nEnter 'U' to continue\r\n"
MAIN_MENU = ("\r\nWELCOME TO SiWx917 BOOTLOADER\r\n"
             "B Burn Wireless Firmware (Image No : 0-f)\r\n"
             "4 Burn M4 Firmware (Image No : 1-f)\r\n"
             "b Change UART Baud Rate\r\n"
             "Enter Next Command\r\n")
BAUD_MENU = "\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n5 115200\r\n"


def main():
    line, folder = sys.argv[1], sys.argv[2]
    fd = os.open(line, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    deadline = time.monotonic() + 60

    def byte():
        while time.monotonic() < deadline:
            got = os.read(fd, 1)
            if got:
                return got
        sys.exit("adapter: the updater went quiet")

    def wait_for(wanted):
        while byte() not in wanted:
            pass

    def say(text):
        os.write(fd, text.encode())

    byte()  # any activity wakes the console
    say(BANNER)
    wait_for([b"U"])
    say(MAIN_MENU)
    wait_for([b"b"])
    say(BAUD_MENU)
    wait_for([bytes([c]) for c in b"012345"])
    # A pseudo-terminal has no rate: the leader at the new rate is a "U".
    wait_for([b"U"])
    say("U")
    wait_for([b"U"])
    say("\r\nBaud Rate was updated successfully!\r\n")
    time.sleep(0.02)
    say(MAIN_MENU)
    kind = byte()
    while kind not in (b"B", b"4"):
        kind = byte()
    say("\r\nEnter Wireless Image No(0-f)\r\n" if kind == b"B" else "\r\nEnter M4 Image No(1-f)\r\n")
    byte()  # the slot
    say("\r\nSend NWP firmware(*.rps) " if kind == b"B" else "\r\nSend MCU firmware(*.rps) ")
    received = subprocess.run(["gkermit", "-r", "-i", "-w", "-q"], stdin=fd, stdout=fd,
                              stderr=subprocess.DEVNULL, cwd=folder, timeout=60).returncode == 0
    say("\r\nUpgradation Successful\r\n" if received else "\r\nUpgradation Failed\r\n")
    time.sleep(0.5)
    return 0 if received else 1


if __name__ == "__main__":
    sys.exit(main())
