# Types "<line><TAB>" into an interactive zsh that has loaded the completion script, and prints what the line
# became. Usage: zsh -f zsh_complete.zsh SCRIPT LINE EXPECTED (waits until EXPECTED shows, at most 10 s).
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='> '; autoload -Uz compinit; compinit -u -D; source ${(q)1}; echo SETUP-DONE"
zpty -r z out '*SETUP-DONE*'
zpty -r z out '*> '
zpty -w -n z "$2"$'\t'
screen=""
for i in {1..100}; do
  zpty -r -t z out && screen+=$out
  [[ $screen == *"$3"* ]] && break
  sleep 0.1
done
zpty -d z
print -r -- "$screen"
