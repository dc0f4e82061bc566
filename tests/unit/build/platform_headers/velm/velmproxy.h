/*
 * Declares two proxy lookups that write text into a caller's sized buffer.
 */
#pragma once
int VELMProxyGetAddrByUrl(const char* szUrl, char* szBuf, int size);
int VELMProxyGetAuth(char* szBuf, int size);
