"""How long the test servers live: as long as the process that started them."""
import os
import time


def wait_for_parent():
    """Blocks until the process that started this one has gone, so that a server a test
    program left running (a shared one, or after a crash) ends with it."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
