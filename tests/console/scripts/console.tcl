# What the console's expect scripts share: the telnet client, the keys and the shapes of
# the page's lines.
set timeout 10

# A section header and a content line drawn with the cursor on them, any section
# header and a content line without the cursor, at their rows.
set cursor {\u001b\[7m\u001b\[97m\u001b\[[0-9]+;1H}
set cursorContent {\u001b\[7m\u001b\[39m\u001b\[[0-9]+;1H}
set header {\u001b\[97m\u001b\[[0-9]+;1H}
set content {\u001b\[27m\u001b\[39m\u001b\[[0-9]+;1H}
set collapsed "\u25ba"
set expanded "\u25bc"
set up "\033\[A"
set down "\033\[B"
set right "\033\[C"
set left "\033\[D"

proc spawn_console {port} {
    global spawn_id stty_init
    # A terminal tall enough for the whole page.
    set stty_init "rows 70 cols 200"
    spawn -noecho telnet 127.0.0.1 $port
    fconfigure $spawn_id -encoding utf-8
    # A whole page fits in the buffer.
    match_max 65536
}

# Waits for `pattern` in what the console sends; ends the script when it does not come.
proc want {pattern what} {
    expect {
        -re $pattern {}
        timeout { puts "\nFAILED: $what"; exit 1 }
        eof { puts "\nFAILED: $what (connection closed)"; exit 1 }
    }
}

proc passed {} {
    puts "\nPASSED"
    exit 0
}
