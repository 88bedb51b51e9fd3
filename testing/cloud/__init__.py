"""The cloud stand-in: an aiohttp application that plays the cloud service in tests.

It answers the REST API under "/api" in the cloud's envelope, serves an object store behind
expiring signed URLs, records every request it receives, and takes instructions from tests
through a control API under "/_control". See README.md beside this file.
"""
