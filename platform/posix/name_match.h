// Matching of one directory entry's name against a listing's last component.
#pragma once

// '*' is any run of characters, '?' exactly one, everything else stands for
// itself; ASCII letters match regardless of case. "*.*" matches every name.
bool NameMatches(const char* name, const char* pattern);
