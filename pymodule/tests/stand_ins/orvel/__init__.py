"""Stand-in for the front end's package; the tests add the build directory
to its path so that the extension imports as orvel._orvel."""
