"""Stand-in for the parts of Textual that the extension builds: Content,
Span and Style."""
