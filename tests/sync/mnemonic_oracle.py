"""BIP-39 oracle from Debian's python3-mnemonic (run with /usr/bin/python3).

  check           one phrase per stdin line; prints 1 (valid) or 0 per line
  vectors N       prints N lines "phrase<TAB>seed hex" of fresh phrases of
                  every standard length, seeds with the empty passphrase
  wordlist        prints the package's English word list
"""
import sys

from mnemonic import Mnemonic

m = Mnemonic("english")
mode = sys.argv[1]
if mode == "check":
    for line in sys.stdin.read().splitlines():
        print(1 if m.check(line) else 0)
elif mode == "vectors":
    strengths = [128, 160, 192, 224, 256]
    for i in range(int(sys.argv[2])):
        phrase = m.generate(strength=strengths[i % len(strengths)])
        print(phrase + "\t" + Mnemonic.to_seed(phrase, passphrase="").hex())
elif mode == "wordlist":
    print("\n".join(m.wordlist))
else:
    sys.exit("unknown mode " + mode)
