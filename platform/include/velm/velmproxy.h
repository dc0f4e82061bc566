// The platform's proxy library (stand-in): the proxy settings of VELM_PLATFORM_PROXY_FILE.
#pragma once

// 1 when a proxy applies to szUrl, with its address ("host:port") in szBuf; 0 when no proxy
// applies (szBuf set to ""); -1 on a bad argument or when the address does not fit.
int VELMProxyGetAddrByUrl(const char* szUrl, char* szBuf, int size);
// 1 with the proxy credentials "user:password" in szBuf ("" when the proxy needs none or no
// proxy is set); -1 on a bad argument or when they do not fit.
int VELMProxyGetAuth(char* szBuf, int size);
