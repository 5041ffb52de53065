#pragma once
// Text commands that change a simulated hub while it serves, one per line. The same
// language serves tests in-process and the hubsim program's standard input or FIFO.
//
//   port <n|all> attach [mA]         a device on the port (drawing mA)
//   port <n|all> detach
//   port <n|all> <field> <value>     mode current voltage profile charging charged energy
//                                    status state quick pd errors gate
//   health <field> <value>           5v 12v temperature pwm rebooted uptime
//                                    5v-flags 12v-flags temperature-flags
//   identity <field> <value>         model firmware bootloader serial group fc hwid pv proxy-firmware
//   setting <name> <value>           a stored setting
//   key <kp> <ks> <np> <ns> <counter>  the key pieces of protected commands
//   lacks <word> [version|off]       the main board's firmware answers commands of that first
//                                    word "not recognised": for good, or while it runs a
//                                    version older than the one given ("off": known again)
//   apple <on|off>                   whether the protected Apple commands are known
//   fault <silent|garbage|liveview> <on|off>   a silent hub loses what it receives
//   fault delay <ms> [command]       reply delay for one command, or for all
//   fault reply <command> = <line> [| <line> ...]    replace a reply ("off" restores it)
//   fault garble <command> <pattern|off>   replies to the command in turn, one pattern
//                                    letter each, starting over at its end: 'x' cuts the
//                                    reply's first line in half and ends it in noise, '.'
//                                    leaves the reply whole
//   fault fatal <line>               the next command is answered by this line alone
//   fault chunk <burst|line|byte> [ms]
//   fault clear                      every fault off
//   prompt <normal|boot|bootd|bootp|pcp>
//   boot code <init|erase|write|check> <result> [block]   the bootloader answers with this result
//   boot silent <step> [block]       no answer          boot error <step> [block]   a failing reply
//   boot bad-magic [block]           the block cannot be deciphered (result 1)
//   boot crc [block]                 the block is stored damaged: the final check fails
//   boot drop [block]                the line drops when the block arrives
//   boot stall                       a version-1 erase reports no progress until "boot clear"
//   boot clear                       bootloader faults off ("fault clear" clears them too)
//   boot status                      per board: bytes flashed, CRC-32, checked, version
//   emit <text>                      unasked output; \r \n \e \xNN are understood
//   flood <bytes>                    unasked output of that many bytes without a line end
//   unplug | replug | hold | release
//   status | commands | clear-commands
//   openers                          "most N": the most holders the terminal had at once
#include <string>
#include <string_view>

namespace qdrm::hubsim {

class HubSimulator;

// "ok", the text asked for, or "error: " and why.
std::string ApplyControl(HubSimulator& simulator, std::string_view line);

}  // namespace qdrm::hubsim
