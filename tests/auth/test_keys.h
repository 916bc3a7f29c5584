#pragma once
// Public keys for the tests: SubjectPublicKeyInfo DER in standard base64, with the key id each one has.

// 162 bytes of DER; key id Vclf4Ic0lmeeIg-9V_vgZg
constexpr const char kRsa1024Spki[] =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC/BFr6EnOAhaGoA9Pb3D66KYEBaJ+TTUtEZQeoDsE5uJXhWqE29ou8eLFh5eMc"
    "gAK8PRRpH7EURhz0B0lKkTr01DUFMSgSIGHuLxuDlVQafnAqdCMljA+gWzCpY/CQAYcuHpBCR4P5gEPg5r3ayFVYqhh/RTTsQ9bP"
    "mmmeBFh7PwIDAQAB";
constexpr const char kRsa1024KeyId[] = "Vclf4Ic0lmeeIg-9V_vgZg";

// 294 bytes of DER; key id YI8oODjUOLbloHmJBdLQ-w
constexpr const char kRsa2048Spki[] =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAlwLkILry72zsVeUN5PfWBKlyiOghyteBvkJmpx6E3/quqsX97cYmyNoT"
    "aDFQ/XLCThr3f6koCf2fhSWD5d0eHAFI8ixwXYBxj82MJuCB8mN9f0BouZSw0ytAawz25tg+1T6FL7xQUZ5/BAdZ7YOLPxWMGTad"
    "sjet1yZYTLlaLQPWcEsdOZfeAlFrbnkIMRO9IV4vtRHITkMwgqG6ovJpOgj1JYERtXV2AwWeOQUeBGbYDfworJfLI8bz5mVJYLi6"
    "8691Sspw24kMT4uQFja2l2d6z22vD1BcpEDeAdSyCaj4ZOQaRZIZZtjnQJcLxhzIB0jiDzqy6B0i82OCs/L7OQIDAQAB";
constexpr const char kRsa2048KeyId[] = "YI8oODjUOLbloHmJBdLQ-w";

// 550 bytes of DER; key id SQulGA2iTWttc3j2RYfziw
constexpr const char kRsa4096Spki[] =
    "MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEAvB5SW393aPeF+rECn3HuopG+ImPxc/AigqByKyumvK+IhHmBCiHXqlKn"
    "AIUyrAKW/xnW1rrLPlxfZGqpX3OEcy7tvKasiikiSPn13ObOMYkxZ3VDYkEs3YGfeGS/2RkknTOb5aIf0rl7yKZlobCsHA/wTUhv"
    "C16ojjj09AqeuO1RdOWeOBJBVsXmeU0wFbXA//oK/1ktHsAXOvf1aR+yHsm4iSVTTuGUpvvqHnL7KMUhGhYAXo0PjW6EsmrNZtRb"
    "zOoXChp/sHuX+8i8Nv3sTfCXgvp+GRI9eNmO0tMkzSNnjW2uIPqdhFRttwk764VzjmshXUFDljUx6FKguNr5auV1YneSP/bn5V8R"
    "DZAHOeOa2P6ohtqYqitaj/D2BVig57y9BnaWMJ6m8oxnjfB+yVHs7k01fb7SWnmk+2mAHvP2lEP7KgovDx7UlMxm7tc8TMjg09YL"
    "64xAwcu8wKXdQhyCsv4mczvdR39iwTrE8ix5DqeMFzqDs/A3V1PD9p63EKQfDNl1ZTPnk8ZjEDsnQCOLESyRG4fe01nS5VvR3EDa"
    "ih7lgC4JWcoN7PsAN9l2Jm4V19NRqPg3bBICPZqoDGatQL7bNywKIaPDM32pU5Mkj1uiKSy7USELjmDwU/Vb03HnrVlghQLr+hhU"
    "8SEJzCxEIEUf6N9HsrQeSJY/7i8CAwEAAQ==";
constexpr const char kRsa4096KeyId[] = "SQulGA2iTWttc3j2RYfziw";

// 91 bytes of DER; key id ejMbpv4AxjJIAshEgm92ZQ
constexpr const char kEcP256Spki[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf+y1tVGBaWPCj4PF4xmmw2kwbfaXf1WaM9n5FJUNxYUWBjQ/DuJOvoqdzrPo7pmL"
    "XSV/V2sIMjduP0L6PamSZw==";
constexpr const char kEcP256KeyId[] = "ejMbpv4AxjJIAshEgm92ZQ";
