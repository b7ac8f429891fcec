# zsh-complete.zsh DIR LINE...: what an interactive zsh, with the completion functions of DIR and
# compinit, offers on Tab after each LINE: for each, a line "== LINE", then one candidate a line,
# sorted. zsh completes only on a terminal: an interactive zsh runs on a pseudo-terminal (zpty),
# and compadd prints what each call adds before adding it. Every read waits for a marker, not for
# a time.
zmodload zsh/zpty || exit 1
dir=$1
shift
dump=${TMPDIR:-/tmp}/qxbooter-zcompdump.$$
zpty shell zsh -f -i
zpty -w shell "PS1= PROMPT= RPROMPT=; fpath=($dir \$fpath); autoload -U compinit; compinit -u -d $dump"
zpty -w shell 'compadd () { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a hits; builtin compadd -A hits "$@"; local h; for h in $hits; do echo "<<$h>>"; done; builtin compadd "$@" }'
# The markers are typed with quotes in them, so that only their output matches.
zpty -w shell 'zstyle ":completion:*" menu no; bindkey "^I" complete-word; echo REA""DY'
zpty -r shell out '*READY*'
for line; do
    zpty -w -n shell "$line"$'\t'$'\x15'  # Tab, then the line erased
    zpty -w shell 'echo DO""NE'
    out=
    while zpty -r shell chunk; do
        out+=$chunk
        [[ $out == *DONE* ]] && break
    done
    print -r -- "== $line"
    print -r -- "$out" | grep -o '<<[^>]*>>' | sed 's/^<<//; s/>>$//' | sort -u
done
zpty -d shell
rm -f $dump
