"""The local feedback service the end-to-end tests post to (see feedback_service.py)."""

from .certs import CertPair, TestCerts, make_ca, make_test_certs
from .feedback_service import Behaviour, FeedbackService, Request

__all__ = ["Behaviour", "CertPair", "FeedbackService", "Request", "TestCerts", "make_ca", "make_test_certs"]
