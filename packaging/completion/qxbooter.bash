# bash completion for qxbooter-cli and qxbooter                  -*- shell-script -*-
# Installed as both names in bash-completion's folder, which loads it for either command.

# The serial ports as the program lists them (their names come first on each line), and the
# links that name a slot for good.
_qxbooter_ports()
{
    local IFS=$'\n' link
    local -a ports
    ports=($(qxbooter-cli --list-ports 2>/dev/null | awk '{ print $1 }'))
    for link in /dev/serial/by-path/* /dev/serial/by-id/* /dev/qx-slot-*; do
        [[ -e $link ]] && ports+=("$link")
    done
    COMPREPLY=($(compgen -W "${ports[*]}" -- "$cur"))
    __ltrim_colon_completions "$cur"
}

_qxbooter_cli()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    case $prev in
        -h | --help | -v | --version | --list-ports)
            return
            ;;
        -p | --port)
            _qxbooter_ports
            return
            ;;
        -f | --flash)
            _filedir '@(hex|HEX)'
            return
            ;;
        -e | --eeprom)
            _filedir '@(eep|EEP|hex|HEX)'
            return
            ;;
        --report)
            _filedir
            return
            ;;
        --marker | --search-timeout | --max-retries | --count | --station)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-h --help -v --version -p --port -f --flash --no-flash -e
            --eeprom --marker --send-boot -y --yes --dry-run --list-ports --search-timeout
            --max-retries --trace --all --count --json --watch --report --station' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    fi
} &&
    complete -F _qxbooter_cli qxbooter-cli

_qxbooter()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    case $prev in
        -h | --help | -v | --version)
            return
            ;;
        -p | --port)
            _qxbooter_ports
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-h --help -v --version -p --port' -- "$cur"))
        return
    fi
    # The firmware's folder, or a file in it.
    _filedir '@(hex|HEX|eep|EEP)'
} &&
    complete -F _qxbooter qxbooter
