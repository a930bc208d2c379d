"""Mints the id tokens of the OAuth claim tests with PyJWT, an encoder independent of ours.

Run from the project's venv (scripts/install-deps installs PyJWT) and commit the output:
    .venv/bin/python tests/data/oauth/mint_id_tokens.py > tests/data/oauth/id_tokens.json
The claim keys are the tests' own, not the provider's.
"""

import base64
import json

import jwt

KEY = "test-secret-of-at-least-32-bytes!!"
PROFILE = "https://claims.example.test/profile"
AUTH = "https://claims.example.test/auth"


def mint(claims):
    return jwt.encode(claims, KEY, algorithm="HS256")


def payload_segment(token):
    return token.split(".")[1]


def padded_to(residue, claims):
    """A token whose payload segment length leaves `residue` when divided by 4."""
    for filler in range(0, 8):
        token = mint({**claims, "pad": "x" * filler})
        if len(payload_segment(token)) % 4 == residue:
            return token
    raise SystemExit(f"no filler gives residue {residue}")


base_claims = {"email": "ann@example.test", AUTH: {"chatgpt_account_id": "acct-1", "chatgpt_user_id": "user-1"}}
tokens = {
    "full": mint(
        {
            "email": "ann@example.test",
            PROFILE: {"email": "profile@example.test"},
            AUTH: {
                "chatgpt_user_id": "user-1",
                "user_id": "legacy-user",
                "chatgpt_account_id": "acct-1",
                "chatgpt_plan_type": "plus",
                "chatgpt_account_is_fedramp": True,
            },
        }
    ),
    "email_from_profile": mint({"email": "", PROFILE: {"email": "profile@example.test"}, AUTH: {}}),
    "user_id_fallback": mint({AUTH: {"chatgpt_user_id": "", "user_id": "legacy-user"}}),
    "blank_strings_count": mint({"email": " ", AUTH: {"chatgpt_account_id": " "}}),
    "plan_value": mint({AUTH: {"chatgpt_plan_type": {"value": "pro"}}}),
    "plan_raw_value_empty": mint({AUTH: {"chatgpt_plan_type": {"raw_value": "", "value": "pro"}}}),
    "plan_name_after_non_strings": mint({AUTH: {"chatgpt_plan_type": {"raw_value": 5, "value": None, "name": "team"}}}),
    "plan_number": mint({AUTH: {"chatgpt_plan_type": 3}}),
    "fedramp_text": mint({AUTH: {"chatgpt_account_is_fedramp": "true"}}),
    "no_auth_claim": mint({"email": "ann@example.test"}),
    "claims_not_objects": mint({PROFILE: "profile@example.test", AUTH: ["acct-1"]}),
    "other_account": mint({AUTH: {"chatgpt_account_id": "acct-2", "chatgpt_user_id": "user-1"}}),
    "other_user": mint({AUTH: {"chatgpt_account_id": "acct-1", "chatgpt_user_id": "user-2"}}),
    "same_account": mint(base_claims),
    "padding_none": padded_to(0, base_claims),
    "padding_two": padded_to(2, base_claims),
    "padding_one": padded_to(3, base_claims),
    "array_payload": jwt.api_jws.encode(b"[1,2]", KEY, algorithm="HS256"),
    "payload_not_json": jwt.api_jws.encode(b"not json", KEY, algorithm="HS256"),
}
# A payload segment one character short of a whole group: no padding can make it decodable.
head, payload, signature = tokens["padding_two"].split(".")
tokens["remainder_one"] = ".".join([head, payload[:-1], signature])
assert len(tokens["remainder_one"].split(".")[1]) % 4 == 1
# The standard alphabet's "+" is not part of the URL-safe one.
tokens["standard_alphabet"] = ".".join([head, "+" + payload[1:], signature])
assert base64.urlsafe_b64decode(payload_segment(tokens["padding_none"]))

print(json.dumps(tokens, indent=2, sort_keys=True))
